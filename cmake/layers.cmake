# Which folder of src/ may use which: the one list that both the link lines
# (CMakeLists.txt) and the include check (tests/layering/check_layering.cmake)
# read, so that an include the link line does not allow fails the build.
#
# orvane_layer(folder uses...) names the folders a folder uses directly; what
# they use comes with them, as their libraries link it publicly. A folder of
# src/ is one library named after it ("fendix" and "storage" stand for the
# contracts at the top of those folders, "fendix/<role>" for a role folder);
# a role's internal/ headers are its own whatever this list says.

include("${CMAKE_CURRENT_LIST_DIR}/layer_functions.cmake")

orvane_layer(base)
orvane_layer(platform base)
orvane_layer(net platform)
orvane_layer(ui net)
orvane_layer(signature net)
orvane_layer(selfupdate net)
orvane_layer(zip base)

# The Fendix edition: the contracts at the top, then its roles.
orvane_layer(fendix net)
orvane_layer(fendix/session fendix)
orvane_layer(fendix/exchanges fendix/session)
# The reconciliation journal, which protocols and directories both keep.
orvane_layer(fendix/receipts fendix/session)
orvane_layer(fendix/protocols fendix/exchanges fendix/receipts)
orvane_layer(fendix/directories fendix/receipts)
orvane_layer(fendix/bridge fendix/session)
orvane_layer(fendix/desktop fendix/bridge fendix/directories fendix/protocols ui selfupdate)

# The storage editions: the contracts at the top, then its roles (see the
# comment at the top of src/storage/progress.h).
orvane_layer(storage base)
orvane_layer(storage/archive storage zip)

orvane_layer(app fendix/desktop ui selfupdate)
