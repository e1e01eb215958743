# Reads a Wine trace (channels relay, ntoskrnl and plugplay) of a run in
# which the orvex driver was loaded, used and unloaded, and checks:
#  - its entry routine ran and returned 0 (STATUS_SUCCESS);
#  - it filled the dispatch table and the unload routine with its own
#    routines and left every other entry at the default;
#  - with device=1: AddDevice ran for a device and returned 0, and lists
#    which of its dispatch routines the I/O manager called, requiring the
#    ones a device's life and the library's calls must reach;
#  - its unload routine ran for the same driver object;
#  - every pool block allocated with the driver's tag "Wdm " was freed.
# symbols: a file of "address name" lines for the driver image as linked
# (from nm), to name the addresses Wine prints.

function hexvalue(text,    value, i, digit) {
    text = tolower(text)
    sub(/^0x/, "", text)
    value = 0
    for (i = 1; i <= length(text); i++) {
        digit = index("0123456789abcdef", substr(text, i, 1)) - 1
        if (digit < 0) break
        value = value * 16 + digit
    }
    return value
}

# The routine of the driver at a run-time address, or "-" when it is none.
function routine(address,    linked) {
    if (!loaded) return "-"
    linked = sprintf("%.0f", hexvalue(address) - load_delta)
    return (linked in symbol) ? symbol[linked] : "-"
}

function hexkey(value) {         # normalised hex text of a pointer
    value = tolower(value)
    sub(/^0x/, "", value)
    sub(/^0+/, "", value)
    return value == "" ? "0" : value
}

function field_after(text, key,    start) {     # the hex word after key
    start = index(text, key)
    if (!start) return ""
    text = substr(text, start + length(key))
    match(text, /^[0-9A-Fa-f]+/)
    return substr(text, 1, RLENGTH)
}

BEGIN {
    failures = 0
    tag = "206d6457"                            # "Wdm "
    while ((getline line < symbols) > 0) {
        split(line, field, " ")
        symbol[sprintf("%.0f", hexvalue(field[1]))] = field[2]
        if (field[2] == "DriverEntry") entry_linked = hexvalue(field[1])
    }
    wanted[0] = "DispatchCreate"; wanted[2] = "DispatchClose"; wanted[3] = "DispatchRead"
    wanted[4] = "DispatchWrite"; wanted[14] = "DispatchDeviceControl"; wanted[22] = "DispatchPower"
    wanted[23] = "DispatchSystemControl"; wanted[27] = "DispatchPnp"
    split("DispatchPnp DispatchCreate DispatchClose DispatchDeviceControl", needed, " ")
}

{ tid = substr($0, 1, index($0, ":") - 1) }

/Call driver init .*Services\\\\orvex"\)/ {
    object = field_after($0, "obj=")
    load_delta = hexvalue(field_after($0, "Call driver init ")) - entry_linked
    loaded = 1; entry_called = 1
    print "trace: " $0
    next
}
loaded && /Ret  driver init / && index($0, "obj=" object ",") {
    entry_status = field_after($0, "retval=")
    print "trace: " $0
    next
}

/init_driver init done for L"orvex"/ { table_tid = tid; next }
table_tid != "" && tid == table_tid && /init_driver - DriverUnload = / { unload_entry = routine($NF); next }
table_tid != "" && tid == table_tid && /init_driver - MajorFunction\[[0-9]+\] = / {
    match($0, /\[[0-9]+\]/)
    major = substr($0, RSTART + 1, RLENGTH - 2) + 0
    name = routine($NF)
    expected = (major in wanted) ? wanted[major] : "-"
    tables_seen++
    if (name != expected) {
        print "FAILED: MajorFunction[" major "] is " (name == "-" ? "not a routine of the driver" : name) \
              ", want " (expected == "-" ? "the default" : expected)
        failures++; table_failures++
    }
    if (major == 27) table_tid = ""
    next
}

/load_function_driver AddDevice routine [0-9A-Fa-f]+ returned / {
    if (routine(field_after($0, "AddDevice routine ")) == "AddDevice") {
        add_device_status = $NF
        sub(/\.$/, "", add_device_status)
        add_device_calls++
        print "trace: " $0
    }
    next
}
/Call driver dispatch / {
    name = routine(field_after($0, "Call driver dispatch "))
    if (name != "-") dispatched[name]++
    next
}

loaded && /Call driver unload / && index($0, "(obj=" object ")") { unload_called = 1; print "trace: " $0; next }
loaded && /Ret  driver unload / && index($0, "(obj=" object ")") { unload_returned = 1; print "trace: " $0; next }

/:Call ntoskrnl\.exe\.ExAllocatePool/ {
    ours[tid] = index(tolower($0), "," tag ")") > 0
    if (ours[tid]) print "trace: " $0
    next
}
/:Ret  ntoskrnl\.exe\.ExAllocatePool/ {
    if (!ours[tid]) next
    ours[tid] = 0
    block = hexkey(field_after($0, "retval="))
    print "trace: " $0
    if (block == "0") next
    allocations++
    if (block in live) { print "FAILED: pool block " block " handed out twice"; failures++ }
    live[block] = 1
    next
}
/:Call ntoskrnl\.exe\.ExFreePool/ {
    text = $0
    sub(/.*ExFreePool(WithTag)?\(/, "", text)
    match(text, /^[0-9A-Fa-f]+/)
    block = hexkey(substr(text, 1, RLENGTH))
    if (block in live) {
        delete live[block]
        frees++
        print "trace: " $0
    }
    next
}

END {
    if (!entry_called) { print "FAILED: the trace shows no call of the driver's entry routine"; exit 1 }
    if (entry_status != "00000000") { print "FAILED: DriverEntry returned " entry_status; failures++ }
    else print "ok: DriverEntry ran and returned STATUS_SUCCESS"
    if (tables_seen != 28) { print "FAILED: the trace shows " tables_seen + 0 " of the 28 dispatch entries"; failures++ }
    else if (!table_failures) print "ok: DriverEntry set the dispatch table to its eight routines, the rest kept the default"
    if (unload_entry != "DriverUnload") { print "FAILED: the unload entry is " unload_entry; failures++ }

    if (device) {
        if (add_device_calls != 1 || add_device_status != "0") {
            print "FAILED: AddDevice calls: " add_device_calls + 0 ", last status " add_device_status; failures++
        } else {
            print "ok: AddDevice ran for the camera and returned STATUS_SUCCESS"
        }
        calls = ""
        for (name in dispatched) calls = calls " " name "=" dispatched[name]
        print "dispatch routines called:" calls
        for (i = 1; i in needed; i++) {
            if (!(needed[i] in dispatched)) { print "FAILED: " needed[i] " never ran"; failures++ }
        }
    }

    if (!unload_called || !unload_returned) { print "FAILED: the trace shows no completed call of DriverUnload"; failures++ }
    else print "ok: DriverUnload ran for the same driver object"

    if (allocations == 0) { print "FAILED: no pool allocation with the driver's tag traced (is the relay trace on?)"; failures++ }
    leaked = 0
    for (block in live) { print "FAILED: pool block " block " never freed"; leaked++ }
    failures += leaked
    if (allocations > 0 && leaked == 0)
        printf "ok: pool calls balance: %d allocation(s) tagged \"Wdm \", %d free(s)\n", allocations, frees
    exit failures ? 1 : 0
}
