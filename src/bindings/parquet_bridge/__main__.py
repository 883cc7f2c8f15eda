import sys, parquet_bridge
sys.exit(parquet_bridge.main(sys.argv))
