import sys, qh7_table
sys.exit(qh7_table._entry())
