# Matches the reports the simulators saw acknowledged against the rows of CID_EVENTS.
#   awk -f scripts/match-rows.awk ROWS ACKED
# ROWS: "ACCOUNT_IDX GROUP_IDX ZONE_IDX" a line (isql's output; other lines are passed over).
# ACKED: "SOURCE ACCOUNT:CODE:GROUP:ZONE" a line, in hexadecimal as the simulators log them.
# Prints: acknowledged, acknowledged but missing, recorded more often than acknowledged,
# recorded but never acknowledged, rows.
function hex(s,   i, v) {
  v = 0
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", toupper(substr(s, i, 1))) - 1
  return v
}
FILENAME == ARGV[1] { if (NF == 3) { rows[$1 " " $2 " " $3]++; n++ } next }
{ split($2, f, ":"); key = hex(f[1]) " " hex(f[3]) " " hex(f[4]); acked[key]++; a++ }
END {
  for (key in acked) {
    r = rows[key] + 0
    if (r < acked[key]) missing += acked[key] - r
    else dup += r - acked[key]
  }
  for (key in rows) if (!(key in acked)) extra += rows[key]
  print a + 0, missing + 0, dup + 0, extra + 0, n + 0
}
