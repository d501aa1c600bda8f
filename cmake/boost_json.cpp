// Boost.JSON's compiled part, for builds without a packaged libboost_json.
#include <boost/json/src.hpp>
