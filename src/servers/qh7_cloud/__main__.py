import sys, qh7_cloud
sys.exit(qh7_cloud.main(sys.argv[1:]))
