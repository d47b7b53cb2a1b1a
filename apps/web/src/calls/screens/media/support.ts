// Whether this page can run encrypted call media: WebRTC, workers, and a way to transform encoded
// frames (insertable streams or script transforms). Kept apart from the media library so that
// asking does not load it.
export function e2eeSupported(): boolean {
  const g = globalThis as { RTCPeerConnection?: unknown; Worker?: unknown; RTCRtpScriptTransform?: unknown; RTCRtpSender?: { prototype: object } };
  if (typeof g.RTCPeerConnection === "undefined" || typeof g.Worker === "undefined") return false;
  const insertable = !!g.RTCRtpSender && "createEncodedStreams" in g.RTCRtpSender.prototype;
  return insertable || typeof g.RTCRtpScriptTransform !== "undefined";
}
