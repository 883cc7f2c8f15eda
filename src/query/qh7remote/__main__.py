import sys, qh7remote
sys.exit(qh7remote._entry(sys.argv))
