import sys, qh7_duckdb
sys.exit(qh7_duckdb._entry())
