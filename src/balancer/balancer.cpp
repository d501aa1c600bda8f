#include "balancer/balancer.h"
