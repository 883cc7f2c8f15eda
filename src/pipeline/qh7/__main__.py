import sys, qh7
sys.exit(qh7._entry())
