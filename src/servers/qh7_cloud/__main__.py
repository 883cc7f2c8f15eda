import sys, qh7_cloud
sys.exit(qh7_cloud._entry(sys.argv[1:]))
