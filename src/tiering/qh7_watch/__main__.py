import sys, qh7_watch
sys.exit(qh7_watch._entry())
