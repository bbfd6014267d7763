#!/usr/bin/env python3
"""How fast `norv import` brings a bank export into the daemon: writes a CSV of N rows (quoted
texts, a decimal comma, day-first dates) and an OFX statement of N transactions, and for each of
three ways (the CSV with its layout given by flags, the same CSV without flags, the OFX) starts a
daemon with a temporary HOME, imports the file twice and prints rows per second for each run (the
second run finds every row unchanged and writes nothing).

    python3 bench/norv_import.py --daemon build/NorvSync --norv build/norv --rows 100000
"""

import argparse
import os
import random
import subprocess
import tempfile
import time


def write_export(path, rows):
    rng = random.Random(7)
    shops = ["BAKERY", "SUPERMARKET \"FRESH\"", "FUEL; STATION 12", "PHARMACY", "BOOKS, MAPS & MORE"]
    with open(path, "w", newline="") as out:
        out.write("Booking date;Text;Amount;Balance\r\n")
        balance = 10000.0
        for n in range(rows):
            day = 1 + n * 3650 // rows
            year, day_of_year = 2015 + day // 365, day % 365
            month, mday = 1 + day_of_year // 31 % 12, 1 + day_of_year % 28
            amount = -round(rng.uniform(1, 200), 2) if n % 20 else round(rng.uniform(1000, 3000), 2)
            balance += amount
            text = "CARD %d %s" % (n % 997, rng.choice(shops))
            quoted = '"%s"' % text.replace('"', '""')
            out.write("%02d.%02d.%d;%s;%s;%s\r\n" % (mday, month, year, quoted, ("%.2f" % amount).replace(".", ","),
                                                     ("%.2f" % balance).replace(".", ",")))


def write_ofx(path, rows):
    rng = random.Random(7)
    with open(path, "w", newline="\r\n") as out:
        out.write("OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
                  "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n<OFX>\n<BANKMSGSRSV1>\n<STMTTRNRS>\n<TRNUID>1\n"
                  "<STATUS>\n<CODE>0\n<SEVERITY>INFO\n</STATUS>\n<STMTRS>\n<CURDEF>EUR\n<BANKACCTFROM>\n<BANKID>1\n"
                  "<ACCTID>12345\n<ACCTTYPE>CHECKING\n</BANKACCTFROM>\n<BANKTRANLIST>\n")
        for n in range(rows):
            day = 1 + n * 3650 // rows
            year, day_of_year = 2015 + day // 365, day % 365
            month, mday = 1 + day_of_year // 31 % 12, 1 + day_of_year % 28
            amount = -round(rng.uniform(1, 200), 2) if n % 20 else round(rng.uniform(1000, 3000), 2)
            out.write("<STMTTRN>\n<TRNTYPE>%s\n<DTPOSTED>%d%02d%02d\n<TRNAMT>%.2f\n<FITID>F%08d\n<NAME>CARD %d\n"
                      "<MEMO>SHOP %d\n</STMTTRN>\n" % ("DEBIT" if amount < 0 else "CREDIT", year, month, mday, amount, n,
                                                       n % 997, n % 13))
        out.write("</BANKTRANLIST>\n</STMTRS>\n</STMTTRNRS>\n</BANKMSGSRSV1>\n</OFX>\n")


def wait_ready(daemon):
    for line in daemon.stdout:
        if "Ready" in line:
            return
    raise SystemExit("the daemon did not become ready")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--norv", default="build/norv")
    parser.add_argument("--rows", type=int, default=100000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as files:
        csv_path, ofx_path = os.path.join(files, "export.csv"), os.path.join(files, "statement.ofx")
        write_export(csv_path, args.rows)
        write_ofx(ofx_path, args.rows)
        flags = ["--delimiter", ";", "--decimal-comma", "--date-format", "%d.%m.%Y", "--map", "date=Booking date",
                 "--map", "raw=Text", "--map", "amount=Amount", "--map", "balance=Balance"]
        for name, arguments in (("CSV, flags", [csv_path] + flags), ("CSV, no flags", [csv_path]),
                                ("OFX", [ofx_path])):
            measure(args, name, [args.norv, "import"] + arguments + ["--account", "Checking"])


def measure(args, name, command):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        env.pop("XDG_DATA_HOME", None)
        daemon = subprocess.Popen([args.daemon], env=env, stdout=subprocess.PIPE, text=True)
        try:
            wait_ready(daemon)
            for run in ("first import", "second import"):
                began = time.monotonic()
                summary = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout.strip()
                seconds = time.monotonic() - began
                print("%-14s %-14s %7d rows in %6.2f s = %8.0f rows/s   %s" % (name, run, args.rows, seconds,
                                                                             args.rows / seconds, summary))
        finally:
            daemon.terminate()
            daemon.wait()

if __name__ == "__main__":
    main()
