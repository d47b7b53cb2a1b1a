// The signed-in sections whose screens belong to the chat, call, people and space engines. Until
// a section's screen is part of the build, its place in the frame shows the section's name only.
export function Section({ title }: { title: string }) {
  return (
    <main className="section">
      <h1>{title}</h1>
    </main>
  );
}
