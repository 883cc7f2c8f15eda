import sys, exact_ssh
sys.exit(exact_ssh._entry(sys.argv[1:]))
