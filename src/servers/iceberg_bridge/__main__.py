import sys, iceberg_bridge
sys.exit(iceberg_bridge._entry(sys.argv[1:]))
