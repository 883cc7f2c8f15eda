import sys, s3_bridge
sys.exit(s3_bridge.main(sys.argv[1:]))
