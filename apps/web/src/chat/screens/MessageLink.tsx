// A link to one message opens its chat at that message; the chat screen finds the page around
// it, or the thread that holds it.
import { Navigate, useParams } from "react-router";

export function MessageLink() {
  const { chatId = "", messageId = "" } = useParams();
  return <Navigate replace to={`/chats/${encodeURIComponent(chatId)}?m=${encodeURIComponent(messageId)}`} />;
}
