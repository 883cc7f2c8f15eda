import sys, exact_osm
sys.exit(exact_osm._entry(sys.argv[1:]))
