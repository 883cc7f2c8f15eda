import sys, exact_json_v2
sys.exit(exact_json_v2._entry(sys.argv[1:]))
