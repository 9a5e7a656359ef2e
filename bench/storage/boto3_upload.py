#!/usr/bin/env python3
"""The same uploads as storage_bench, made by boto3 (an independent client) with
threads: N objects of one size with C uploads in flight. Prints one line per cell."""
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config

BUCKET = "05cf2aab-c44ce192-6ac0-4560-a16b-c4c97a853967"


def main():
    endpoint = os.environ["QUIZ_TEST_S3_ENDPOINT"]
    cells = [(16 << 10, c, 64) for c in (1, 8, 32)] + [(1 << 20, c, 32) for c in (1, 8, 32)] + \
            [(32 << 20, c, 32) for c in (1, 8, 32)]
    if len(sys.argv) > 1:
        cells = [cell for cell in cells if str(cell[0]) in sys.argv[1:]]
    for size, concurrency, objects in cells:
        s3 = boto3.client(
            "s3", endpoint_url="http://" + endpoint, region_name="us-east-1",
            aws_access_key_id=os.environ["QUIZ_TEST_S3_ACCESS_KEY"],
            aws_secret_access_key=os.environ["QUIZ_TEST_S3_SECRET_KEY"],
            config=Config(max_pool_connections=concurrency, s3={"addressing_style": "path"}))
        with tempfile.TemporaryFile() as f:
            f.write(b"q" * size)
            f.flush()
            path = "/proc/self/fd/%d" % f.fileno()

            def put(i):
                with open(path, "rb") as body:
                    s3.upload_fileobj(body, BUCKET, "bench-boto3/%d/%d" % (size, i))

            start = time.monotonic()
            with ThreadPoolExecutor(concurrency) as pool:
                list(pool.map(put, range(objects)))
            elapsed = time.monotonic() - start
        print("boto3 size=%d concurrency=%d objects=%d: %.1f ms, %.1f MiB/s, %.1f objects/s" %
              (size, concurrency, objects, elapsed * 1000, objects * size / elapsed / 2**20,
               objects / elapsed), flush=True)


if __name__ == "__main__":
    main()
