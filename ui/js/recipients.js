// A server's mail recipients as stored: either one plain list (the "All" list) or a JSON object
// naming its lists ("All", "Critical", "Warning"). The servers page and the new-server defaults
// read them alike.

/** The stored mail recipients: a plain text is the "All" list, a JSON object names its lists. */
export function recipients(text) {
  const raw = String(text ?? '').trim();
  if (!raw.startsWith('{')) return { All: raw };
  try {
    const parsed = JSON.parse(raw);
    return parsed && typeof parsed === 'object' ? parsed : { All: raw };
  } catch {
    return { All: raw };
  }
}
