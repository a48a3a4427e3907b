#include "mux.h"
