#!/usr/bin/python3
"""Creates a dBASE III table with python3-dbf, for the compatibility tests.

Fields NAME C(10), AMOUNT N(8,2), SHIPPED D, PAID L; three records, the third
deleted, the second without a date.
"""
import datetime
import sys

import dbf

table = dbf.Table(sys.argv[1], "NAME C(10); AMOUNT N(8,2); SHIPPED D; PAID L", dbf_type="db3")
table.open(dbf.READ_WRITE)
table.append(("ABC", 12.5, datetime.date(1999, 1, 5), True))
table.append(("XY", -0.75, None, False))
table.append(("GONE", 1, datetime.date(2026, 12, 31), True))
dbf.delete(table[2])
table.close()
