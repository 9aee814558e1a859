# shellcheck shell=bash disable=SC2034
# The Debian packages that building and running the program needs, and no
# more: scripts/run.sh installs these alone, scripts/check.sh these and what
# the tests and checks need besides. Sourced by both.
program_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libjemalloc-dev help2man)
