# Sums the reports of driver_stress runs: seeds, steps, steps per second,
# and the count of each kind of step with how many of them succeeded.
/^seed / { ++seeds; steps += $3; secs += $9 }
/^  / {
    name = substr($0, 3, 26); sub(/ +$/, "", name)
    if (!(name in count)) order[++n] = name
    count[name] += $(NF - 2); ok[name] += substr($(NF - 1), 2)
}
END {
    if (secs == 0) { print "no finished seed"; exit 1 }
    printf "%d seeds, %d steps in %.0f s of stress, %.0f steps/s\n", seeds, steps, secs, steps / secs
    for (i = 1; i <= n; ++i) printf "  %-26s %10d  (%d succeeded)\n", order[i], count[order[i]], ok[order[i]]
}
