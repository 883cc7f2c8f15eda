#include "exact_ssh.hpp"
