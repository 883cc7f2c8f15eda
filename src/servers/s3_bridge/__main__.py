import sys, s3_bridge
sys.exit(s3_bridge._entry(sys.argv[1:]))
