# Sourced by kernel_suite.sh: python-can's socketcan interface against
# qelva's python-can interface, on one vcan and across a vxcan cable.
python_peers() {
  PYTHONPATH="$source_dir/python/src" QELVA_LIBRARY="$build/lib/libqelva.so.5" \
    timeout 60 /usr/bin/python3 "$source_dir/tests/plugins/socketcan/python_peers.py" "$@"
}

section_python() {
  check "python-can socketcan and qelva interfaces on vcan0" python_peers 0 vcan0
  check "python-can socketcan and qelva interfaces across vxcan" python_peers 1 vxcanA0 2 vxcanB0
}
