import sys, qh7_sql
sys.exit(qh7_sql._entry(sys.argv))
