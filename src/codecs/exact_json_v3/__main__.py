import sys, exact_json_v3
sys.exit(exact_json_v3._entry(sys.argv[1:]))
