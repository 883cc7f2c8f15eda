import sys, exact_json_v3
sys.exit(exact_json_v3._cli(sys.argv[1:]))
