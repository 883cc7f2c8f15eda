import sys, qh7_arrow
sys.exit(qh7_arrow._entry())
