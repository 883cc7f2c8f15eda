// The POST of the one HTTP client lives in http_client.hpp; this name stays for its includes.
#pragma once
#include "common/http_client.hpp"
