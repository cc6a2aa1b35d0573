#pragma once
// The Bose-Nelson compare-exchange orders for 1 to 8 records, written out
// independently of the library, so that tests can replay where equal and NaN
// keys end up.
#include <utility>
#include <vector>

inline const std::vector<std::vector<std::pair<int, int>>> kListedNetworks = {
    {},
    {{0, 1}},
    {{1, 2}, {0, 2}, {0, 1}},
    {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}},
    {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}},
    {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4}, {0, 3}, {1, 4}, {2, 5}, {2, 4}, {1, 3},
     {2, 3}},
    {{1, 2}, {0, 2}, {0, 1}, {3, 4}, {5, 6}, {3, 5}, {4, 6}, {4, 5}, {0, 4}, {0, 3}, {1, 5},
     {2, 6}, {2, 5}, {1, 3}, {2, 4}, {2, 3}},
    {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7}, {4, 6}, {5, 7}, {5, 6}, {0, 4},
     {1, 5}, {1, 4}, {2, 6}, {3, 7}, {3, 6}, {2, 4}, {3, 5}, {3, 4}},
};
