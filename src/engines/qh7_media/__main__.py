import sys, qh7_media
sys.exit(qh7_media._entry(sys.argv[1:]))
