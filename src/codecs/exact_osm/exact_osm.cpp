#include "exact_osm.hpp"
