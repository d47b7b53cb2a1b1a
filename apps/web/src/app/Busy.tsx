/** The empty placeholder that fills a screen's place while its code loads. */
export function Busy() {
  return <div className="busy" aria-busy="true" />;
}
