import sys, qh7_sql
sys.exit(qh7_sql.main(sys.argv))
