import sys, qh7remote
sys.exit(qh7remote.main(sys.argv))
