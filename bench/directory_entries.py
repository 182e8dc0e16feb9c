#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes a synthetic directory of N entries as an import CSV (UTF-8 with byte-order mark) and a
# wrk query list of lookups: half of them hit an entry, half ask for names that are not there.
#   bench/directory_entries.py N entries.csv queries.txt
import random
import sys
import urllib.parse

PREFECTURES = ["東京都", "大阪府", "北海道", "愛知県", "福岡県", "神奈川県", "京都府", "兵庫県"]
CITIES = ["中央区", "北区", "港区", "西区", "東区", "南区", "千代田区", "緑区"]
TOWNS = ["大手町", "本町", "栄町", "寿町", "桜町", "旭町", "緑町", "若葉町"]
FORMS = ["株式会社", "有限会社", "(株)", "合同会社", ""]
SYLLABLES = list("アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン")


def name(i):
    rnd = random.Random(i)
    return "".join(rnd.choice(SYLLABLES) for _ in range(5)) + "商事" + str(i)


def main():
    count, csv_path, query_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    rnd = random.Random(1)
    queries = []
    with open(csv_path, "w", encoding="utf-8-sig", newline="") as out:
        out.write('"会社名","住所","電話番号","取得元URL"\r\n')
        for i in range(count):
            pref, city, town = rnd.choice(PREFECTURES), rnd.choice(CITIES), rnd.choice(TOWNS)
            block = rnd.randint(1, 9)
            form = rnd.choice(FORMS)
            company = form + name(i) if form in ("株式会社", "(株)") else name(i) + form
            address = f"{pref}{city}{town}{block}-{rnd.randint(1, 30)}-{rnd.randint(1, 20)}"
            phone = f"0{rnd.randint(1, 9)}-{rnd.randint(1000, 9999)}-{rnd.randint(1000, 9999)}"
            url = f"https://example.jp/company?id={i}&src=bench"
            out.write(f'"{company}","{address}","{phone}","{url}"\r\n')
            if i % max(1, count // 20000) == 0:
                head = f"{pref}{city}{town}{block}"
                key = name(i)
                if len(queries) % 2:
                    key += "無"
                queries.append("id=" + urllib.parse.quote(head) + "&n=" + urllib.parse.quote(key))
    with open(query_path, "w", encoding="ascii") as out:
        out.write("\n".join(queries) + "\n")


if __name__ == "__main__":
    main()
