# Reads a Wine trace (channels relay and ntoskrnl) of one start and stop of
# the orvex service and checks:
#  - the driver's entry routine ran and returned 0 (STATUS_SUCCESS);
#  - it filled the dispatch table and the unload routine with its own
#    routines, and no other entry (symbols: a file of "address name" lines
#    for the driver image as linked, from nm);
#  - its unload routine ran for the same driver object;
#  - every pool block it allocated inside those two routines it freed there,
#    and it freed nothing it had not allocated.
# Wine prefixes each line with the thread id; the routines run on one thread
# of the driver host, so calls are attributed by thread and by the routine's
# call/return pair.

function hex(value) {            # normalised hex text of a pointer
    value = tolower(value)
    sub(/^0x/, "", value)
    sub(/^0+/, "", value)
    return value == "" ? "0" : value
}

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
    linked = sprintf("%.0f", hexvalue(address) - load_delta)
    return (linked in symbol) ? symbol[linked] : "-"
}

BEGIN {
    phase = ""; failures = 0
    while ((getline line < symbols) > 0) {
        split(line, field, " ")
        symbol[sprintf("%.0f", hexvalue(field[1]))] = field[2]
        if (field[2] == "DriverEntry") entry_linked = hexvalue(field[1])
    }
    # What DriverEntry puts in the driver object; every other major
    # function keeps the system's default.
    wanted[0] = "DispatchCreate"; wanted[2] = "DispatchClose"; wanted[3] = "DispatchRead"
    wanted[4] = "DispatchWrite"; wanted[14] = "DispatchDeviceControl"; wanted[22] = "DispatchPower"
    wanted[23] = "DispatchSystemControl"; wanted[27] = "DispatchPnp"
}

{
    split($0, parts, ":")
    tid = parts[1]
}

/Call driver init .*Services\\\\orvex"\)/ {
    match($0, /obj=[0-9A-Fa-f]+/)
    object = substr($0, RSTART + 4, RLENGTH - 4)
    phase = "entry"; phase_tid = tid; entry_called = 1
    print "trace: " $0
    next
}
phase == "entry" && tid == phase_tid && /Ret  driver init / {
    match($0, /retval=[0-9A-Fa-f]+/)
    entry_status = substr($0, RSTART + 7, RLENGTH - 7)
    phase = ""
    print "trace: " $0
    next
}
object != "" && /Call driver unload / && index($0, "(obj=" object ")") {
    phase = "unload"; phase_tid = tid; unload_called = 1
    print "trace: " $0
    next
}
phase == "unload" && tid == phase_tid && /Ret  driver unload / {
    phase = ""; unload_returned = 1
    print "trace: " $0
    next
}

/init_driver init done for L"orvex"/ { table_tid = tid; next }
table_tid != "" && tid == table_tid && /init_driver - DriverInit = / {
    load_delta = hexvalue($NF) - entry_linked
    next
}
table_tid != "" && tid == table_tid && /init_driver - DriverUnload = / {
    unload_routine = routine($NF)
    next
}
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

phase != "" && tid == phase_tid && /:Call ntoskrnl\.exe\.ExAllocatePool/ {
    pending_allocation = 1
    print "trace: " $0
    next
}
phase != "" && tid == phase_tid && pending_allocation && /:Ret  ntoskrnl\.exe\.ExAllocatePool/ {
    pending_allocation = 0
    match($0, /retval=[0-9A-Fa-f]+/)
    block = hex(substr($0, RSTART + 7, RLENGTH - 7))
    print "trace: " $0
    if (block == "0") next
    allocations++
    if (block in live) { print "FAILED: pool block " block " handed out twice"; failures++ }
    live[block] = phase
    next
}
phase != "" && tid == phase_tid && /:Call ntoskrnl\.exe\.ExFreePool/ {
    match($0, /ExFreePool(WithTag)?\([0-9A-Fa-f]+/)
    text = substr($0, RSTART, RLENGTH)
    sub(/.*\(/, "", text)
    block = hex(text)
    frees++
    print "trace: " $0
    if (!(block in live)) { print "FAILED: the driver freed " block ", which it had not allocated"; failures++ }
    delete live[block]
    next
}

END {
    if (!entry_called) { print "FAILED: the trace shows no call of the driver's entry routine"; exit 1 }
    if (entry_status != "00000000") { print "FAILED: DriverEntry returned " entry_status; failures++ }
    else print "ok: DriverEntry ran and returned STATUS_SUCCESS"
    if (tables_seen != 28) { print "FAILED: the trace shows " tables_seen + 0 " of the 28 dispatch entries"; failures++ }
    else if (!table_failures) print "ok: DriverEntry set the dispatch table to its eight routines, the rest kept the default"
    if (unload_routine != "DriverUnload") { print "FAILED: DriverUnload entry is " unload_routine; failures++ }
    if (!unload_called || !unload_returned) { print "FAILED: the trace shows no completed call of DriverUnload"; failures++ }
    else print "ok: DriverUnload ran for the same driver object"
    if (allocations == 0) { print "FAILED: no pool allocation traced (DriverEntry allocates its mutex; is the relay trace on?)"; failures++ }
    leaked = 0
    for (block in live) { print "FAILED: pool block " block " (allocated in " live[block] ") never freed"; leaked++ }
    failures += leaked
    if (allocations > 0 && leaked == 0)
        printf "ok: pool calls balance: %d allocation(s), %d free(s)\n", allocations, frees
    exit failures ? 1 : 0
}
