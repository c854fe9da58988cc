# The allowed uses of the fixture tree: smaller than the program's, so the
# test shows that the list, and not the order of the folders, decides.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/layer_functions.cmake")

orvane_layer(base)
orvane_layer(net base)
orvane_layer(zip base)
orvane_layer(fendix net)
orvane_layer(fendix/session fendix)
orvane_layer(fendix/protocols fendix/session)
orvane_layer(fendix/bridge fendix/session)
orvane_layer(storage base)
orvane_layer(storage/archive storage zip)
