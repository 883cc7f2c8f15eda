import sys, qh7_desktop
sys.exit(qh7_desktop._entry())
