import sys, exact_osm
sys.exit(exact_osm._cli(sys.argv[1:]))
