// A link card under a message or in the composer: the site, title, description and picture the
// sender attached. The picture is a data address checked when the content was validated.
export function LinkCard({ card, onDismiss }: { card: Record<string, unknown>; onDismiss?: () => void }) {
  const str = (v: unknown) => (typeof v === "string" && v ? v : null);
  const url = str(card.url);
  if (!url || !/^https?:\/\//i.test(url)) return null;
  const image = str(card.image);
  return (
    <div className="link-card" data-testid="link-card">
      {image && /^data:image\/(png|jpeg|webp|gif);base64,/.test(image) && <img src={image} alt="" width={typeof card.image_width === "number" ? card.image_width : undefined} height={typeof card.image_height === "number" ? card.image_height : undefined} />}
      <div className="link-card-text">
        {str(card.site_name) && <small className="link-card-site">{str(card.site_name)}</small>}
        {str(card.title) && (
          <a className="link-card-title" href={url} target="_blank" rel="noopener noreferrer">
            {str(card.title)}
          </a>
        )}
        {str(card.description) && <p className="link-card-description">{str(card.description)}</p>}
      </div>
      {onDismiss && (
        <button type="button" className="link link-card-dismiss" aria-label="Remove the link preview" onClick={onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}
