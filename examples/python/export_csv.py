#!/usr/bin/env python3
"""Writes a data file served by morvadbf to CSV: a header row of field names, then one row per
record, in record order or in the order of an index.

    export_csv.py [--socket PATH] [--index NAME] [--keep-blanks] [--deleted] TABLE [OUT.csv]

TABLE and NAME are names as the server opens them (CUSTOMER, D:\\SALES\\ORDERS). Each value is
written as the file holds it, in the form `morvautil import` and append_csv.py read back: text
without the blanks that pad it to its field's width (the blanks it begins with are its own) unless
--keep-blanks is given, numbers as stored, dates CCYYMMDD, logicals T or F, a blank field empty.
Deleted records are left out, as `morvautil export` leaves them, unless --deleted is given: then
they come too, with a _DELETED column (T or F) that `morvautil import --header` reads back.
Without OUT the rows go to stdout; a reader that stops reading (| head) ends the export quietly.
Exit 0 done, 1 refused by the server, 3 no server or the server went away.
"""

import argparse
import csv
import datetime
import os
import sys

import morva


def text_of(record, name, width, keep_blanks):
    value = record[name]
    if value is None:
        return " " * width if keep_blanks else ""
    if isinstance(value, bool):
        return "T" if value else "F"
    if isinstance(value, datetime.date):
        return "%04d%02d%02d" % (value.year, value.month, value.day)
    if isinstance(value, str):
        return value.ljust(width) if keep_blanks else value
    # A number as stored, digit for digit (a float field's digits may be more than a float's).
    return record.texts[name]


def main(argv=None):
    parser = argparse.ArgumentParser(description="A data file served by morvadbf, to CSV.")
    parser.add_argument("--socket", help="the server's socket (default: as morvadde finds it)")
    parser.add_argument("--index", help="an index whose order the rows follow")
    parser.add_argument("--keep-blanks", action="store_true", help="keep the padding blanks of text")
    parser.add_argument("--deleted", action="store_true", help="deleted records too, with a _DELETED column")
    parser.add_argument("table")
    parser.add_argument("out", nargs="?")
    args = parser.parse_args(argv)

    out = open(args.out, "w", newline="") if args.out else sys.stdout
    try:
        with morva.connect(args.socket) as dbf:
            table = dbf.table(args.table, index=args.index)
            writer = csv.writer(out)
            writer.writerow([name for name, _, _, _ in table.fields] + (["_DELETED"] if args.deleted else []))
            for record in table:
                if record.deleted and not args.deleted:
                    continue
                row = [text_of(record, name, width, args.keep_blanks and kind == "C")
                       for name, kind, width, _ in table.fields]
                writer.writerow(row + (["T" if record.deleted else "F"] if args.deleted else []))
            out.flush()
    except BrokenPipeError:
        # The reader has gone: nothing more to say, and nothing to flush at exit either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except morva.Refused as e:
        print("export_csv: %s" % e, file=sys.stderr)
        return 1
    except morva.Error as e:
        print("export_csv: %s" % e, file=sys.stderr)
        return 3
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
