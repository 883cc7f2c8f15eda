import sys, iceberg_bridge
sys.exit(iceberg_bridge.main(sys.argv[1:]))
