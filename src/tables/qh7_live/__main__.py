import sys, qh7_live
sys.exit(qh7_live._entry())
