#include "tracker_server.h"
