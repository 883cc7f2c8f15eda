import sys, exact_ssh
sys.exit(exact_ssh._cli(sys.argv[1:]))
