#!/usr/bin/python3
"""Lists a table as python3-dbfread reads it, for the compatibility tests.

Output: "count N" (the records dbfread yields, active and deleted), then one
line per record: "A" (active) or "D" (deleted), then each raw field value
behind a "|", decoded as Latin-1 and unstripped.
"""
import sys

import dbfread

table = dbfread.DBF(sys.argv[1], raw=True, encoding="latin-1", ignore_missing_memofile=True)
active = list(table)
deleted = list(table.deleted)
print("count", len(active) + len(deleted))
for flag, records in (("A", active), ("D", deleted)):
    for record in records:
        print(flag + "".join("|" + value.decode("latin-1") for value in record.values()))
