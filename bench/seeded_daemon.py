"""A daemon of its own for a benchmark: a temporary HOME, started and waited for until ready,
seeded with loadgen, stopped at the end.

    with seeded_daemon(daemon, loadgen, records) as (socket_path, store_path, process): ...

With `reuse`, a store file kept from an earlier run is copied in and nothing is seeded; with
`records` 0 the store starts empty (and `loadgen` is not needed).
"""

import contextlib
import os
import shutil
import subprocess
import tempfile


@contextlib.contextmanager
def seeded_daemon(daemon_path, loadgen, records, reuse=None):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        env.pop("XDG_DATA_HOME", None)
        data = os.path.join(home, ".local/share/orbwell")
        path, store = os.path.join(data, "norv.sock"), os.path.join(data, "orbwell.store")
        if reuse:
            os.makedirs(data, mode=0o700)
            shutil.copyfile(reuse, store)
        daemon = subprocess.Popen([daemon_path], env=env, stdout=subprocess.PIPE, text=True)
        try:
            for line in daemon.stdout:
                if "Ready" in line:
                    break
            if not reuse and records:
                subprocess.run([loadgen, "seed", "--socket", path, "--count", str(records)],
                               capture_output=True, check=True)
            yield path, store, daemon
        finally:
            daemon.terminate()
            daemon.wait()
