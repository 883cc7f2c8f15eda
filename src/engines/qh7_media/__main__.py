import sys, qh7_media
sys.exit(qh7_media.cli(sys.argv[1:]))
