import sys, parquet_bridge
sys.exit(parquet_bridge._entry(sys.argv))
