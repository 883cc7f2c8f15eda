import sys, qh7_migrate
sys.exit(qh7_migrate._entry())
