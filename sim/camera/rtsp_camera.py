#!/usr/bin/python3
"""Simulated robot camera: an RTSP server on loopback serving a test pattern
as motion JPEG over RTP.

  rtsp_camera.py [--port N] [--path /cam] [--width W] [--height H] [--fps F]
                 [--ready-file FILE]

Prints "READY rtsp://127.0.0.1:<port><path>" on standard output (and writes
the URL to --ready-file) once the server listens; --port 0 picks a free port.
Ends on SIGTERM or SIGINT.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description="simulated RTSP camera")
    ap.add_argument("--port", type=int, default=8554)
    ap.add_argument("--path", default="/cam")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--ready-file", default="")
    args = ap.parse_args()
    if not args.path.startswith("/"):
        ap.error("--path must start with '/'")
    if not (0 <= args.port <= 65535 and args.width > 0 and args.height > 0 and args.fps > 0):
        ap.error("port, size and rate must be in range")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    # jpegenc needs planar I420 here; without the caps clients get 503.
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball ! "
        "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
        "jpegenc quality=85 ! rtpjpegpay name=pay0 pt=26 )" % (args.width, args.height, args.fps))
    factory.set_shared(True)
    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print("rtsp_camera: cannot listen on port %d" % args.port, file=sys.stderr)
        return 1
    port = server.get_bound_port()
    url = "rtsp://127.0.0.1:%d%s" % (port, args.path)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(url + "\n")
        import os
        os.rename(args.ready_file + ".tmp", args.ready_file)
    print("READY " + url, flush=True)

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
